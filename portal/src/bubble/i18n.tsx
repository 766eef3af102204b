export { I18nProvider, useT } from '../shared/i18n-context';
